import type { DictKind } from '../../api/dictionary';
import type { UserDefineStopWord } from '../../api/types';
import DictionaryPage from './DictionaryPage';

const kind: DictKind<UserDefineStopWord> = { base: '/udsw', field: 'stopword', batchPath: '/deludsws', label: '停用词' };

export default function StopWords() {
  return (
    <DictionaryPage<UserDefineStopWord>
      kind={kind}
      intro="停用词在切分后被丢弃,不参与检索。把在所有文档中都频繁出现、对区分内容没有帮助的词加为停用词,可以让检索更准确。切分出的英文词都是小写,停用词请用小写书写。"
      sample="关于公司的请假制度,我们有以下规定"
      defaults={{}}
      extraColumns={[]}
      extraFields={null}
    />
  );
}
